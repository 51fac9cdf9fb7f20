// The module state: one record per process, filled by the exec step and held for the life
// of the process. Nothing ever destroys it, so no reference is released after the
// interpreter has gone.
#pragma once

#include <cstdint>

#include "constants.hpp"
#include "ref.hpp"

namespace autoset {

enum class Fn : int {
    write_default_config,
    determine_default_runtime,
    recommend_model,
    run_autoset
};
inline constexpr int kFunctionCount = 4;

struct State {
    int64_t recorded_interpreter = -1;  // never reset once set
    Ref module;                         // the one module object; emptied on a failed exec
    Ref namespace_;                     // the module's dict: first place of global lookups
    Ref builtins;                       // the builtins module: second place of global lookups
    Constants k;
    PyTypeObject* function_type = nullptr;  // readied once (static type)
    Ref open;                               // builtins.open as found at exec time
    Ref exit_args;                          // (None, None, None)
    Ref defaults;                           // ("engine",)
    Ref code[kFunctionCount];               // one code object per function
    bool constants_ready = false;
};

// The one State; allocated at library load and deliberately never freed.
extern State& S;

inline const Constants& K() noexcept
{
    return S.k;
}

// The name constants of each function, in function order.
struct FunctionNames {
    Ref Constants::*plain;  // "recommend_model": name, qualified name, code object name
    Ref Constants::*full;   // "zorv_builder.autoset.recommend_model": traceback entries
};
inline constexpr FunctionNames kFunctionNames[kFunctionCount] = {
    {&Constants::write_default_config, &Constants::full_write_default_config},
    {&Constants::determine_default_runtime, &Constants::full_determine_default_runtime},
    {&Constants::recommend_model, &Constants::full_recommend_model},
    {&Constants::run_autoset, &Constants::full_run_autoset},
};

[[nodiscard]] inline PyObject* plain_name(Fn fn) noexcept
{
    return (S.k.*kFunctionNames[static_cast<int>(fn)].plain).get();
}

[[nodiscard]] inline PyObject* full_name(Fn fn) noexcept
{
    return (S.k.*kFunctionNames[static_cast<int>(fn)].full).get();
}

}  // namespace autoset

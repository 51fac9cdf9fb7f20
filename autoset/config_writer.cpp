// def write_default_config(zorv_dir, mode="engine"):            # line 9
//     config_dir = zorv_dir / "config"                           # line 10
//     config_dir.mkdir(parents=True, exist_ok=True)              # line 11
//     config_file = config_dir / "config.json"                   # line 12
//
//     config = {}                                                # line 14
//     if config_file.exists():                                   # line 15
//         try:                                                   # line 16
//             with open(config_file, "r") as f:                  # line 17
//                 config = json.load(f)                          # line 18
//         except Exception:                                      # line 19
//             pass
//
//     config["default_mode"] = mode                              # line 22
//
//     with open(config_file, "w") as f:                          # line 24
//         json.dump(config, f, indent=4)                         # line 25
//
// The rewrite (lines 24-25) never truncates config.json in place: the merged mapping goes
// into a new temporary file beside it, which then replaces it, so a failed write leaves
// the old file whole. A file that could not be read as JSON is first kept as
// config.json.bak, so the rewrite loses nothing.
#include "config_writer.hpp"

#include "globals.hpp"
#include "pyops.hpp"
#include "state.hpp"
#include "traceback.hpp"

namespace autoset {

namespace {

PyObject* fail(int line) noexcept
{
    add_traceback(K().full_write_default_config.get(), line);
    return nullptr;
}

// ---- the handled exception (what `except` blocks and sys.exc_info() see) ----

// The thread's current handled exception, saved and put back exactly (the top of the
// exception stack, not an outer generator's).
class HandledException {
   public:
    HandledException() noexcept
        : item_(PyThreadState_Get()->exc_info), saved_(Ref::borrow(item_->exc_value))
    {
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    // Makes `exc` the exception being handled.
    void set(PyObject* exc) noexcept
    {
        Ref old = Ref::steal(item_->exc_value);
        item_->exc_value = Ref::borrow(exc).release();
    }
    void restore() noexcept { set(saved_.get()); }

   private:
    _PyErr_StackItem* item_;
    Ref saved_;
};

// ---- the with statement ----

// type(manager).<name>, bound to the manager when it is a descriptor; AttributeError(name)
// when the type has none. The instance's own attributes are not consulted.
Ref special_method(PyObject* manager, PyObject* name) noexcept
{
    PyTypeObject* type = Py_TYPE(manager);
    PyObject* found = _PyType_Lookup(type, name);
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_AttributeError, name);
        }
        return Ref();
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get != nullptr) {
        return Ref::steal(get(found, manager, reinterpret_cast<PyObject*>(type)));
    }
    return Ref::borrow(found);
}

// `with manager as f: body(f)`. Returns 0 when the statement completed (also when
// __exit__ swallowed the body's exception), -1 with the exception set. A failing body
// gets its entry at `body_line` before __exit__ runs; the caller adds the statement's.
template <class Body>
int with_statement(PyObject* manager, int body_line, const Body& body) noexcept
{
    const Constants& k = K();
    Ref exit = special_method(manager, k.dunder_exit.get());
    if (!exit) {
        return -1;
    }
    Ref enter = special_method(manager, k.dunder_enter.get());
    if (!enter) {
        return -1;
    }
    Ref f = call(enter.get(), {});
    if (!f) {
        return -1;
    }
    HandledException handled;
    if (body(f.get()) == 0) {
        // __exit__(None, None, None), from the module's one argument tuple.
        PyObject* const* none3 = &PyTuple_GET_ITEM(S.exit_args.get(), 0);
        return Ref::steal(PyObject_Vectorcall(exit.get(), none3, 3, nullptr)) ? 0 : -1;
    }
    add_traceback(k.full_write_default_config.get(), body_line);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref type_ref = Ref::steal(type);
    Ref value_ref = Ref::steal(value);
    Ref tb_ref = Ref::steal(tb);
    if (PyErr_Occurred()) {  // normalising failed: that error replaces the body's
        handled.restore();
        return -1;
    }
    if (tb_ref && PyException_SetTraceback(value_ref.get(), tb_ref.get()) < 0) {
        handled.restore();
        return -1;
    }
    handled.set(value_ref.get());
    PyObject* tb_arg = tb_ref ? tb_ref.get() : Py_None;
    Ref result = call(exit.get(), {type_ref.get(), value_ref.get(), tb_arg});
    int swallow = result ? truth(result.get()) : -1;
    handled.restore();
    if (swallow < 0) {
        return -1;
    }
    if (swallow) {
        return 0;
    }
    PyErr_Restore(type_ref.release(), value_ref.release(), tb_ref.release());
    return -1;
}

// ---- the filesystem (through os, so paths behave as the host's everywhere) ----

Ref os_module() noexcept
{
    Ref os = Ref::steal(PyImport_GetModule(K().os.get()));
    if ((os && os.get() != Py_None) || PyErr_Occurred()) {
        return os;
    }
    // Not loaded, or blocked with None: the import raises as `import os` would.
    return Ref::steal(PyImport_Import(K().os.get()));
}

Ref os_call(PyObject* os, PyObject* name, std::initializer_list<PyObject*> args) noexcept
{
    return call_method(os, name, args);
}

Ref os_path_call(PyObject* os, PyObject* name, std::initializer_list<PyObject*> args) noexcept
{
    Ref path = getattr(os, K().path.get());
    if (!path) {
        return path;
    }
    return call_method(path.get(), name, args);
}

// Removes a temporary file after a failure, keeping the pending exception.
void discard_temporary(PyObject* os, PyObject* temp) noexcept
{
    SavedError pending;
    if (!os_call(os, K().unlink.get(), {temp})) {
        PyErr_Clear();
    }
}

// After a rename, the directory entry itself is made durable; best effort (some
// platforms cannot open a directory).
void sync_directory(PyObject* os, PyObject* directory) noexcept
{
    const Constants& k = K();
    Ref flags = getattr(os, k.o_rdonly.get());
    Ref fd = flags ? os_call(os, k.open.get(), {directory, flags.get()}) : Ref();
    if (!fd) {
        PyErr_Clear();
        return;
    }
    if (!os_call(os, k.fsync.get(), {fd.get()})) {
        PyErr_Clear();
    }
    if (!os_call(os, k.close.get(), {fd.get()})) {
        PyErr_Clear();
    }
}

// The permission bits of an existing file, or -1 when it does not exist (-2: error).
long existing_mode(PyObject* os, PyObject* path, long* size) noexcept
{
    Ref st = os_call(os, K().stat.get(), {path});
    if (!st) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            return -1;
        }
        return -2;
    }
    Ref mode = getattr(st.get(), K().st_mode.get());
    if (!mode) {
        return -2;
    }
    long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) {
        return -2;
    }
    if (size != nullptr) {
        Ref st_size = getattr(st.get(), K().st_size.get());
        if (!st_size) {
            return -2;
        }
        *size = PyLong_AsLong(st_size.get());
        if (*size == -1 && PyErr_Occurred()) {
            return -2;
        }
    }
    return bits;
}

// A unique temporary name beside `target`: ".<name>.<pid>.<random>.tmp".
Ref temporary_name(PyObject* os, PyObject* target) noexcept
{
    const Constants& k = K();
    Ref directory = os_path_call(os, k.dirname.get(), {target});
    if (!directory) {
        return directory;
    }
    Ref base = os_path_call(os, k.basename.get(), {target});
    if (!base) {
        return base;
    }
    Ref pid = os_call(os, k.getpid.get(), {});
    if (!pid) {
        return pid;
    }
    Ref random = os_call(os, k.urandom.get(), {k.temp_random_bytes.get()});
    if (!random) {
        return random;
    }
    Ref hex = call_method(random.get(), k.hex.get(), {});
    if (!hex) {
        return hex;
    }
    Ref leaf = Ref::steal(PyUnicode_FromFormat(".%U.%S.%U.tmp", base.get(), pid.get(), hex.get()));
    if (!leaf) {
        return leaf;
    }
    return os_path_call(os, k.join.get(), {directory.get(), leaf.get()});
}

// Writes a file safely: `fill(f)` writes into a new temporary file opened with
// open(temp, open_mode) beside `target`; then flush, fsync, and rename over `target`.
// `bits` >= 0 are given to the new file first. The temporary is removed on failure.
// A failure of `fill` adds its entry at `body_line`.
template <class Fill>
int replace_file(PyObject* os, PyObject* target, PyObject* open_mode, long bits, int body_line,
                 const Fill& fill) noexcept
{
    const Constants& k = K();
    Ref temp = temporary_name(os, target);
    if (!temp) {
        return -1;
    }
    Ref manager = call(S.open.get(), {temp.get(), open_mode});
    if (!manager) {
        // open() can fail after creating the file (building its buffered or text layer);
        // a name taken by someone else is not ours to remove.
        if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            discard_temporary(os, temp.get());
        }
        return -1;
    }
    int status = with_statement(manager.get(), body_line, [&](PyObject* f) noexcept -> int {
        if (bits >= 0) {
            Ref mode = Ref::steal(PyLong_FromLong(bits));
            if (!mode || !os_call(os, k.chmod.get(), {temp.get(), mode.get()})) {
                return -1;
            }
        }
        if (fill(f) < 0) {
            return -1;
        }
        if (!call_method(f, k.flush.get(), {})) {
            return -1;
        }
        Ref fd = call_method(f, k.fileno.get(), {});
        if (!fd || !os_call(os, k.fsync.get(), {fd.get()})) {
            return -1;
        }
        return 0;
    });
    if (status < 0 || !os_call(os, k.replace.get(), {temp.get(), target})) {
        discard_temporary(os, temp.get());
        return -1;
    }
    Ref directory = os_path_call(os, k.dirname.get(), {target});
    if (directory) {
        sync_directory(os, directory.get());
    }
    else {
        PyErr_Clear();
    }
    return 0;
}

// json.dump(config, f, indent=4), `json` looked up now.
int dump_config(PyObject* config, PyObject* f) noexcept
{
    const Constants& k = K();
    Ref json = lookup_global(k.json.get());
    if (!json) {
        return -1;
    }
    Ref dump = getattr(json.get(), k.dump.get());
    if (!dump) {
        return -1;
    }
    Ref kwnames = Ref::steal(PyTuple_Pack(1, k.indent.get()));
    if (!kwnames) {
        return -1;
    }
    PyObject* args[] = {nullptr, config, f, k.int_4.get()};
    return Ref::steal(PyObject_Vectorcall(dump.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()))
               ? 0
               : -1;
}

// Keeps the bytes of an unreadable config.json in config.json.bak.
int back_up(PyObject* os, PyObject* source, PyObject* backup) noexcept
{
    const Constants& k = K();
    Ref manager = call(S.open.get(), {source, k.read_bytes_mode.get()});
    if (!manager) {
        return -1;
    }
    Ref content;
    if (with_statement(manager.get(), 24, [&](PyObject* f) noexcept -> int {
            content = call_method(f, k.read.get(), {});
            return content ? 0 : -1;
        }) < 0) {
        return -1;
    }
    return replace_file(os, backup, k.create_bytes_mode.get(), -1, 24,
                        [&](PyObject* f) noexcept -> int {
                            return call_method(f, k.write.get(), {content.get()}) ? 0 : -1;
                        });
}

// Lines 24-25. Returns 0, or -1 with the exception set and the body's entry added when
// the body failed; the caller adds line 24.
int rewrite(PyObject* config_file, PyObject* config, bool read_failed) noexcept
{
    const Constants& k = K();
    auto body = [&](PyObject* f) noexcept -> int { return dump_config(config, f); };
    Ref os = os_module();
    if (!os) {
        return -1;
    }
    // Without a filesystem path there is nothing to rename over: write in place. That is
    // decided by the type, not by os.fspath failing: it also fails for a path when memory
    // is short, and then says TypeError.
    bool path_like = PyUnicode_Check(config_file) || PyBytes_Check(config_file) ||
                     _PyType_Lookup(Py_TYPE(config_file), k.dunder_fspath.get()) != nullptr;
    if (!path_like) {
        Ref manager = call(S.open.get(), {config_file, k.write_mode.get()});
        if (!manager) {
            return -1;
        }
        return with_statement(manager.get(), 25, body);
    }
    Ref path = os_call(os.get(), k.fspath.get(), {config_file});
    if (!path) {
        return -1;
    }
    // A symbolic link keeps pointing at the configuration: its target is replaced.
    Ref target = os_path_call(os.get(), k.realpath.get(), {path.get()});
    if (!target) {
        return -1;
    }
    long size = 0;
    long bits = existing_mode(os.get(), target.get(), &size);
    if (bits == -2) {
        return -1;
    }
    constexpr long kFileTypeMask = 0170000;
    constexpr long kRegularFile = 0100000;
    bool regular = bits >= 0 && (bits & kFileTypeMask) == kRegularFile;
    if (read_failed && regular && size > 0) {
        Ref backup = Ref::steal(PyUnicode_Concat(path.get(), k.backup_suffix.get()));
        if (!backup || back_up(os.get(), target.get(), backup.get()) < 0) {
            return -1;
        }
    }
    return replace_file(os.get(), target.get(), k.create_mode.get(), regular ? (bits & 07777) : -1,
                        25, body);
}

}  // namespace

PyObject* write_default_config(PyObject* zorv_dir, PyObject* mode) noexcept
{
    const Constants& k = K();
    // line 10: config_dir = zorv_dir / "config"
    Ref config_dir = Ref::steal(PyNumber_TrueDivide(zorv_dir, k.config.get()));
    if (!config_dir) {
        return fail(10);
    }
    // line 11: config_dir.mkdir(parents=True, exist_ok=True)
    {
        Ref kwnames = Ref::steal(PyTuple_Pack(2, k.parents.get(), k.exist_ok.get()));
        if (!kwnames) {
            return fail(11);
        }
        PyObject* args[] = {config_dir.get(), Py_True, Py_True};
        Ref done = Ref::steal(PyObject_VectorcallMethod(
            k.mkdir.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
        if (!done) {
            return fail(11);
        }
    }
    // line 12: config_file = config_dir / "config.json"
    Ref config_file = Ref::steal(PyNumber_TrueDivide(config_dir.get(), k.config_json.get()));
    if (!config_file) {
        return fail(12);
    }
    // line 14: config = {}
    Ref config = Ref::steal(PyDict_New());
    if (!config) {
        return fail(14);
    }
    // line 15: if config_file.exists():
    Ref exists = call_method(config_file.get(), k.exists.get(), {});
    if (!exists) {
        return fail(15);
    }
    int present = truth(exists.get());
    if (present < 0) {
        return fail(15);
    }
    exists.reset();
    bool read_failed = false;
    if (present) {
        // lines 16-19: try: with open(config_file, "r") as f: config = json.load(f)
        //              except Exception: pass
        HandledException handled;
        Ref manager = call(S.open.get(), {config_file.get(), k.read_mode.get()});
        int status = -1;
        if (manager) {
            status = with_statement(manager.get(), 18, [&](PyObject* f) noexcept -> int {
                Ref json = lookup_global(k.json.get());
                if (!json) {
                    return -1;
                }
                Ref load = getattr(json.get(), k.load.get());
                if (!load) {
                    return -1;
                }
                Ref loaded = call(load.get(), {f});
                if (!loaded) {
                    return -1;
                }
                config = std::move(loaded);
                return 0;
            });
        }
        if (status < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                return fail(17);
            }
            PyErr_Clear();
            handled.restore();
            read_failed = true;
        }
    }
    // line 22: config["default_mode"] = mode
    if (PyObject_SetItem(config.get(), k.default_mode.get(), mode) < 0) {
        return fail(22);
    }
    // lines 24-25: with open(config_file, "w") as f: json.dump(config, f, indent=4)
    if (rewrite(config_file.get(), config.get(), read_failed) < 0) {
        return fail(24);
    }
    Py_RETURN_NONE;
}

}  // namespace autoset

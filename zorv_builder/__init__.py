"""zorv_builder: run language models locally.

The first-run set-up lives in the native module ``zorv_builder.autoset``; it drives
the sibling modules ``hardware``, ``bootstrap``, ``installer`` and ``reporter``.
"""

__version__ = "0.1.0"

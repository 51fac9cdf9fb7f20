"""``python -m zorv_builder``: the same as the ``zorv-autoset`` command."""

from zorv_builder.cli import main

raise SystemExit(main())

"""The commands of ``zorv-autoset``: one module each, taking its options, returning a status."""

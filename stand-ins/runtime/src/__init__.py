"""Local home runtime: serves a home on loopback and runs its one-shot sub-commands."""

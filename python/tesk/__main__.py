"""``python -m tesk``: the command-line tool."""

from tesk.cli import main

raise SystemExit(main())

"""tesk: an embedded vector database.

The database itself is the extension module ``tesk_native``; this package
re-exports its names (``import tesk as tn`` works as ``import tesk_native``)
and adds the command-line tool (``tesk`` / ``python -m tesk``) and the
LangChain vector store (``tesk.langchain``, installed with the extra
``langchain``).
"""

from tesk_native import *  # noqa: F401,F403

__version__ = "0.1.0"

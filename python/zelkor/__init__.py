# The package re-exports the compiled extension, so pure-Python submodules
# (such as the dask integration) can sit beside it in one package.
from typing import Any, Callable

from zelkor._zelkor import *  # noqa: F401,F403
from zelkor._zelkor import __all__  # noqa: F401

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"


def _apply_kwargs(func: Callable[..., Any], kwargs: dict[str, Any], *args: Any) -> Any:
    """Calls `func` with the positional arguments and the keyword arguments
    of a task submitted with keywords (the worker runs this)."""
    return func(*args, **kwargs)

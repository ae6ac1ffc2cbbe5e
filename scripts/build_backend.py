"""The package's build backend: scikit-build-core's, whose build also needs a
Node.js for the dashboard's front end. When the PATH has none new enough, the
Node.js wheel is one more build requirement, so that `pip install .` builds the
real front end on a machine without a usable node."""

from scikit_build_core import build as _backend
from scikit_build_core.build import (  # noqa: F401  (the hooks pip calls, unchanged)
    build_editable,
    build_sdist,
    build_wheel,
    get_requires_for_build_sdist,
    prepare_metadata_for_build_editable,
    prepare_metadata_for_build_wheel,
)

import find_node as _find_node


def _with_node(requirements):
    if _find_node.from_path()[0] is None:
        return [*requirements, _find_node.WHEEL]
    return list(requirements)


def get_requires_for_build_wheel(config_settings=None):
    return _with_node(_backend.get_requires_for_build_wheel(config_settings))


def get_requires_for_build_editable(config_settings=None):
    return _with_node(_backend.get_requires_for_build_editable(config_settings))

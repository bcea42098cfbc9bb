"""What tarvo_tools.command_milter uses of pymilter's extension module milter, which ships no
type information."""
from collections.abc import Callable

# A variable, not a function: the milter puts its own wrapper in its place (without_nagle).
opensocket: Callable[[bool], None]

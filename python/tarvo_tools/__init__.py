"""Training, evaluation and command-line tools for the tarvo classifier."""

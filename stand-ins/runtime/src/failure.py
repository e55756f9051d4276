"""The failure of a one-shot command: its text goes into the command's result line."""


class Failure(Exception):
    pass


BAD_ARGUMENTS = "参数不对"

"""What the built-in model client offers; the install self-check asks before anything is set up."""

from .failure import BAD_ARGUMENTS, Failure


def model_capabilities(args) -> dict:
    if args:
        raise Failure(BAD_ARGUMENTS)
    return {"native_tools_client": True, "inference_sent": False}

"""Programs the suites run, which scripts/setup installs: a test that needs one that is missing
fails and names it, rather than skipping."""
import shutil


def require(*programs):
    """Fails the calling test unless each of `programs` (a name on PATH, or a path) can be run."""
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        verb = "is" if len(missing) == 1 else "are"
        raise AssertionError(f"{' and '.join(missing)} {verb} not installed: "
                             "scripts/setup installs what the tests need")

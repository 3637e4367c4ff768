"""What the tree's generators share."""
import os


def write_if_changed(path, text):
    """Writes a generated file only when its text changes, so that the build
    does not rebuild what depends on it for nothing."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)

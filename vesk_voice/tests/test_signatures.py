"""inspect.signature reads every method of every class, and the stub names the same parameters."""
import ast
import inspect
import os
import unittest

import vesk_voice

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vesk_voice.pyi")


def stub_functions():
    """{(class, function): [parameter names without self]} of the stub, properties left out."""
    with open(STUB) as f:
        tree = ast.parse(f.read())
    found = {}
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for item in cls.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            decorators = {ast.unparse(d) for d in item.decorator_list}
            if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                continue
            args = item.args.posonlyargs + item.args.args + item.args.kwonlyargs
            names = [a.arg for a in args]
            if "staticmethod" not in decorators:
                names = names[1:]
            found[(cls.name, item.name)] = names
    return found


def runtime_callables():
    """(class name, attribute name, object) for every method and static method of the module."""
    for name in vesk_voice.__all__:
        cls = getattr(vesk_voice, name)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue
        for attr, raw in vars(cls).items():
            if attr in ("__new__", "__init__") or isinstance(raw, cls):
                continue
            value = getattr(cls, attr)
            if callable(value) and not isinstance(value, type):
                yield name, attr, value


class SignatureTest(unittest.TestCase):
    def test_every_method_has_a_signature(self):
        failures = []
        count = 0
        for cls, attr, value in runtime_callables():
            try:
                inspect.signature(value)
                count += 1
            except (ValueError, TypeError) as exc:
                failures.append(f"{cls}.{attr}: {exc}")
        self.assertEqual(failures, [])
        self.assertGreater(count, 60)

    def test_stub_parameters_are_the_modules(self):
        stub = stub_functions()
        checked = 0
        for (cls, func), names in sorted(stub.items()):
            if func.startswith("__") and func != "__init__":
                continue  # slot methods: the interpreter names their parameters
            obj = getattr(vesk_voice, cls)
            target = obj if func == "__init__" else getattr(obj, func)
            with self.subTest(f"{cls}.{func}"):
                params = list(inspect.signature(target).parameters)
                if params and params[0] == "self":
                    params = params[1:]
                self.assertEqual(params, names)
                checked += 1
        self.assertGreater(checked, 50)


if __name__ == "__main__":
    unittest.main()

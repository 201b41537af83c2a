"""The binding's helper layer, driven through the test-only _vesk_probe extension."""
import array
import gc
import threading
import unittest

import _vesk_probe as probe


class BindArgsTest(unittest.TestCase):
    # Probe.bind(a, b, c=None, *, d, e=None) returns the given arguments.
    def test_binds_positional_and_keyword(self):
        self.assertEqual(probe.bind(1, 2, d=4), {"a": 1, "b": 2, "d": 4})
        self.assertEqual(probe.bind(1, b=2, c=3, d=4, e=5), {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5})
        self.assertEqual(probe.bind(d=4, b=2, a=1), {"a": 1, "b": 2, "d": 4})

    def test_interpreter_wording_of_binding_errors(self):
        cases = [
            (lambda: probe.bind(1, 2, 3, 4, d=0),
             "Probe.bind() takes from 2 to 3 positional arguments but 4 were given"),
            (lambda: probe.bind(1, d=0), "Probe.bind() missing 1 required positional argument: 'b'"),
            (lambda: probe.bind(d=0), "Probe.bind() missing 2 required positional arguments: 'a' and 'b'"),
            (lambda: probe.bind(1, 2), "Probe.bind() missing 1 required keyword-only argument: 'd'"),
            (lambda: probe.bind(1, 2, d=0, f=1), "Probe.bind() got an unexpected keyword argument 'f'"),
            (lambda: probe.bind(1, 2, a=1, d=0), "Probe.bind() got multiple values for argument 'a'"),
            (lambda: probe.to_u8(), "Probe.convert() missing 1 required positional argument: 'value'"),
            (lambda: probe.to_u8(1, 2), "Probe.convert() takes 1 positional argument but 2 were given"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class ConvertTest(unittest.TestCase):
    def assert_arg_error(self, exc_type, call, message=None):
        with self.assertRaises(exc_type) as caught:
            call()
        if message is not None:
            self.assertEqual(str(caught.exception), message)
        self.assertEqual(caught.exception.__notes__, ["while processing 'value'"])

    def test_integers_in_range(self):
        cases = [(probe.to_u8, 255), (probe.to_u8, 0), (probe.to_u32, 2**32 - 1),
                 (probe.to_u64, 2**64 - 1), (probe.to_i32, -2**31), (probe.to_i64, 2**63 - 1),
                 (probe.to_i64, -2**63), (probe.to_u32, True)]
        for conv, value in cases:
            with self.subTest(conv=conv.__name__, value=value):
                self.assertEqual(conv(value), int(value))
        self.assertEqual(probe.to_u32(Index(7)), 7)

    def test_integers_out_of_range_overflow(self):
        cases = [(probe.to_u8, 256), (probe.to_u8, -1), (probe.to_u32, 2**32), (probe.to_u64, 2**64),
                 (probe.to_u64, -1), (probe.to_u64, -2**70), (probe.to_i32, 2**31), (probe.to_i64, 2**63),
                 (probe.to_i64, -2**63 - 1), (probe.to_u32, Index(-5))]
        for conv, value in cases:
            with self.subTest(conv=conv.__name__, value=value):
                self.assert_arg_error(OverflowError, lambda: conv(value),
                                      "out of range integral type conversion attempted")

    def test_integers_refuse_other_types(self):
        for value in (1.0, "1", None, b"\x01"):
            with self.subTest(value=value):
                self.assert_arg_error(TypeError, lambda: probe.to_u32(value))

    def test_floats(self):
        self.assertEqual(probe.to_f64(1), 1.0)
        self.assertEqual(probe.to_f32(0.1), array.array("f", [0.1])[0])
        self.assertEqual(probe.to_f32(1e300), float("inf"))
        self.assertEqual(probe.to_f32(-1e300), float("-inf"))
        self.assert_arg_error(TypeError, lambda: probe.to_f32("1.0"))

    def test_bool_takes_only_true_and_false(self):
        self.assertIs(probe.to_bool(True), True)
        self.assertIs(probe.to_bool(False), False)
        for value, message in [(1, "'int' object is not an instance of 'bool'"),
                               (None, "'None' is not an instance of 'bool'"),
                               ("yes", "'str' object is not an instance of 'bool'")]:
            with self.subTest(value=value):
                self.assert_arg_error(TypeError, lambda: probe.to_bool(value), message)

    def test_str_and_bytes(self):
        self.assertEqual(probe.to_str("h\u00e9llo"), "h\u00e9llo")
        self.assertEqual(probe.to_bytes(b"\x00\xff"), b"\x00\xff")
        self.assert_arg_error(TypeError, lambda: probe.to_str(b"x"),
                              "'bytes' object is not an instance of 'str'")
        self.assert_arg_error(TypeError, lambda: probe.to_bytes(bytearray(b"x")),
                              "'bytearray' object is not an instance of 'bytes'")
        self.assert_arg_error(UnicodeEncodeError, lambda: probe.to_str("\ud800"))

    def test_float_sequences(self):
        self.assertEqual(probe.to_floats([0.5, 1, -0.25]), [0.5, 1.0, -0.25])
        self.assertEqual(probe.to_floats(array.array("f", [0.5])), [0.5])
        self.assertEqual(probe.to_floats(()), [])
        self.assert_arg_error(TypeError, lambda: probe.to_floats("0.5"), "Can't extract `str` to `Vec`")
        self.assert_arg_error(TypeError, lambda: probe.to_floats(5))
        self.assert_arg_error(TypeError, lambda: probe.to_floats([0.5, "x"]))


class ThreadBoundTest(unittest.TestCase):
    def run_in_thread(self, fn):
        result = {}

        def body():
            try:
                result["value"] = fn()
            except BaseException as exc:  # the fault is a BaseException
                result["error"] = exc
        t = threading.Thread(target=body)
        t.start()
        t.join()
        return result

    def test_use_from_another_thread_is_a_fault(self):
        bound = probe.Bound()
        bound.check()
        result = self.run_in_thread(lambda: (probe.thread_number(), bound.check()))
        exc = result["error"]
        self.assertNotIsInstance(exc, Exception)
        self.assertEqual(type(exc).__name__, "PanicException")
        me = probe.thread_number()
        other = int(str(exc).split("left: ThreadId(")[1].split(")")[0])
        self.assertNotEqual(other, me)
        self.assertEqual(str(exc), "assertion `left == right` failed: probe::Bound is unsendable, "
                                   f"but sent to another thread\n  left: ThreadId({other})\n right: ThreadId({me})")

    def test_drop_on_another_thread_is_reported_and_leaks(self):
        import sys
        reports = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = reports.append
        try:
            holder = [probe.Bound()]
            before = probe.destroyed()
            self.run_in_thread(lambda: holder.clear())
            gc.collect()
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(probe.destroyed(), before)  # the state is leaked, not torn down there
        self.assertEqual(len(reports), 1)
        self.assertIsInstance(reports[0].exc_value, RuntimeError)
        self.assertEqual(str(reports[0].exc_value),
                         "probe::Bound is unsendable, but is being dropped on another thread")

    def test_drop_on_owner_thread_destroys_silently(self):
        before = probe.destroyed()
        probe.Bound()
        self.assertEqual(probe.destroyed(), before + 1)


class BorrowTest(unittest.TestCase):
    def test_reentry_conflicts(self):
        bound = probe.Bound()
        cases = [
            (bound.exclusive, bound.exclusive, "Already borrowed"),
            (bound.exclusive, bound.shared, "Already mutably borrowed"),
            (bound.shared, bound.exclusive, "Already borrowed"),
        ]
        for outer, inner, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(RuntimeError) as caught:
                    outer(lambda: inner(lambda: None))
                self.assertEqual(str(caught.exception), message)
        self.assertEqual(bound.shared(lambda: bound.shared(lambda: 7)), 7)
        self.assertEqual(bound.exclusive(lambda: 8), 8)  # released after the errors


class ClassTemplateTest(unittest.TestCase):
    """The class template, through a thread-bound probe class declared on it."""

    def test_exceptions_escaping_a_body_become_python_exceptions(self):
        bound = probe.Bound()
        cases = [("fault", BaseException, "PanicException", "broken"),
                 ("bad_alloc", MemoryError, "MemoryError", ""),
                 ("length_error", MemoryError, "MemoryError", ""),
                 ("runtime_error", BaseException, "PanicException",
                  "unexpected error in ProbeBound.throw_: surprise"),
                 ("int", BaseException, "PanicException", "unexpected error in ProbeBound.throw_")]
        for kind, base, name, text in cases:
            with self.subTest(kind=kind):
                with self.assertRaises(base) as caught:
                    bound.throw_(kind)
                self.assertEqual(type(caught.exception).__name__, name)
                self.assertEqual(str(caught.exception), text)
        self.assertEqual(bound.throw_("none"), 0)  # still usable afterwards

    def test_arguments_bind_convert_and_note_the_name(self):
        bound = probe.Bound()
        self.assertEqual(bound.args(3), (3, None, 0.0))
        self.assertEqual(bound.args(3, "x", c=0.5), (3, "x", 0.5))
        cases = [(lambda: bound.args(256), OverflowError,
                  "out of range integral type conversion attempted", "a"),
                 (lambda: bound.args(1.5), TypeError, "'float' object is not an instance of 'int'", "a"),
                 (lambda: bound.args(None), TypeError, "'None' is not an instance of 'int'", "a"),
                 (lambda: bound.args(1, 2), TypeError, "'int' object is not an instance of 'str'", "b"),
                 (lambda: bound.args(1, c="x"), TypeError, "'str' object is not an instance of 'float'", "c")]
        for call, exc_type, message, name in cases:
            with self.subTest(message=message):
                with self.assertRaises(exc_type) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaisesRegex(TypeError, r"^ProbeBound.args\(\) takes from 1 to 2 positional"):
            bound.args(1, "x", 0.5)

    def test_text_signatures_are_generated(self):
        import inspect
        self.assertEqual(probe.Bound.args.__text_signature__, "($self, a, b=None, *, c=0.0)")
        self.assertEqual(str(inspect.signature(probe.Bound.args)), "(self, /, a, b=None, *, c=0.0)")
        self.assertEqual(probe.Bound.args.__doc__, "Args doc.")
        self.assertEqual(probe.Bound.__text_signature__, "()")
        self.assertEqual(probe.Bound.__doc__, "A thread-bound probe.")

    def test_error_results_raise_vesk_error(self):
        bound = probe.Bound()
        self.assertEqual(bound.fail(False), 1)
        with self.assertRaises(Exception) as caught:
            bound.fail(True)
        self.assertEqual(type(caught.exception).__name__, "PyVeskError")  # the probe's own copy
        self.assertEqual(caught.exception.args, ("it failed",))

    def test_member_getter_and_setter(self):
        bound = probe.Bound()
        bound.value = 2**32 - 1
        self.assertEqual(bound.value, 2**32 - 1)
        with self.assertRaises(OverflowError):
            bound.value = -1
        with self.assertRaisesRegex(AttributeError, "^property has no deleter$"):
            del bound.value
        self.assertEqual(bound.value, 2**32 - 1)
        # Setters take exclusive use: assigning from inside a shared call conflicts.
        with self.assertRaisesRegex(RuntimeError, "^Already borrowed$"):
            bound.shared(lambda: setattr(bound, "value", 1))


if __name__ == "__main__":
    unittest.main()

import unittest

import _vesk_probe as probe

import vesk_voice


class VeskErrorTest(unittest.TestCase):
    def test_error_values_raise_as_vesk_error_with_one_text_argument(self):
        with self.assertRaises(Exception) as caught:
            probe.raise_error("token has expired; 5s too late")
        exc = caught.exception
        self.assertEqual(type(exc).__qualname__, "PyVeskError")
        self.assertEqual(type(exc).__module__, "vesk_voice")
        self.assertEqual(exc.args, ("token has expired; 5s too late",))
        self.assertEqual(str(exc), "token has expired; 5s too late")
        self.assertIsNone(exc.__cause__)
        self.assertIsNone(exc.__context__)

    def test_error_instance_for_a_future(self):
        exc = probe.error_exception("room has been closed")
        self.assertEqual(type(exc).__name__, "PyVeskError")
        self.assertEqual(exc.args, ("room has been closed",))

    def test_module_error_type_is_an_exception(self):
        exc = vesk_voice.VeskError("x")
        self.assertIsInstance(exc, Exception)
        self.assertEqual(exc.args, ("x",))

    def test_binding_error_texts(self):
        self.assertEqual(probe.vesk_error_texts(), [
            "X",
            "invalid gateway URL: X",
            "invalid authorization: X",
            "invalid channel; must be in range 0..=63",
            "cipher is already bound to another room",
            "failed to start connection pool: X",
            "connection pool has been shut down",
            "room has been closed",
            "failed to join room: X",
            "invalid rpc format: X",
            "failed to pythonize rpc: X",
        ])


class FaultTest(unittest.TestCase):
    def test_fault_is_a_base_exception_not_an_exception(self):
        try:
            probe.fault("NaN")
        except Exception:
            self.fail("a fault must not be caught as Exception")
        except BaseException as exc:
            self.assertEqual(type(exc).__name__, "PanicException")
            self.assertEqual(exc.args, ("NaN",))
            self.assertNotIsInstance(exc, vesk_voice.VeskError)

    def test_lower_layer_fault_reaches_python_as_the_fault(self):
        with self.assertRaises(BaseException) as caught:
            probe.throw_fault("infinite")
        self.assertEqual(type(caught.exception).__name__, "PanicException")
        self.assertEqual(caught.exception.args, ("infinite",))

    def test_fault_instance_shares_the_raised_type(self):
        exc = probe.new_fault("infinite")
        with self.assertRaises(BaseException) as caught:
            probe.fault("x")
        self.assertIs(type(exc), type(caught.exception))
        self.assertEqual(str(exc), "infinite")


if __name__ == "__main__":
    unittest.main()

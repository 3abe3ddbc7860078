"""The codecs "tavo.sync" and "tavo.distribution" over the engine's conversions."""

import codecs
import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()

# The stand-in engine's forms: a tag byte and the payload; the payload in hexadecimal inside
# one element.
SYNC_BYTES = b"S\x01\xfe"
SYNC_TEXT = "<Sync>01fe</Sync>\n"
DISTRIBUTION_BYTES = b"D\x7f"
DISTRIBUTION_TEXT = "<Distribution>7f</Distribution>\n"


class LookupTest(unittest.TestCase):
    def test_names_resolve_in_any_case_and_standard_codecs_stay(self):
        for name in ["tavo.sync", "TAVO.SYNC", "Tavo.Sync", "tavo.distribution"]:
            with self.subTest(name):
                self.assertIsInstance(codecs.lookup(name), codecs.CodecInfo)
        self.assertEqual(codecs.lookup("utf-8").name, "utf-8")
        self.assertEqual(codecs.lookup("ascii").name, "ascii")
        with self.assertRaises(LookupError):
            codecs.lookup("tavo.other")


class ConversionTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_round_trips(self):
        for name, data, text in [("tavo.sync", SYNC_BYTES, SYNC_TEXT),
                                 ("tavo.distribution", DISTRIBUTION_BYTES, DISTRIBUTION_TEXT)]:
            with self.subTest(name):
                self.assertEqual(codecs.decode(data, name), text)
                self.assertEqual(codecs.encode(text, name), data)
                self.assertEqual(data.decode(name), text)
                info = codecs.lookup(name)
                self.assertEqual(info.decode(data), (text, 0))
                self.assertEqual(info.encode(text), (data, 0))

    def test_error_handling_names_change_nothing(self):
        for errors in ["strict", "ignore", "no-such-handler"]:
            with self.subTest(errors):
                self.assertEqual(codecs.decode(SYNC_BYTES, "tavo.sync", errors), SYNC_TEXT)
                self.assertEqual(codecs.encode(SYNC_TEXT, "tavo.sync", errors), SYNC_BYTES)

    def test_decoding_needs_a_buffer(self):
        with self.assertRaisesRegex(ValueError, "need a contiguous buffer to read"):
            codecs.decode("text", "tavo.sync")
        for data in [bytearray(SYNC_BYTES), memoryview(SYNC_BYTES), _tavo.Blob(SYNC_BYTES)]:
            with self.subTest(type(data)):
                self.assertEqual(codecs.decode(data, "tavo.sync"), SYNC_TEXT)

    def test_malformed_input(self):
        cases = [(codecs.decode, b"Xjunk", "tavo.sync", "TAVO_SYNC_ILLEGAL_MESSAGE"),
                 (codecs.encode, "<Sync>zz</Sync>", "tavo.sync", "TAVO_SYNC_ILLEGAL_MESSAGE"),
                 (codecs.decode, SYNC_BYTES, "tavo.distribution",
                  "TAVO_DISTRIBUTION_ILLEGAL_MESSAGE")]
        for convert, data, name, text in cases:
            with self.subTest(name=name, data=data):
                with self.assertRaisesRegex(RuntimeError, text):
                    convert(data, name)

    def test_statuses_and_missing_results(self):
        info = codecs.lookup("tavo.sync")
        cases = [("PER_to_XER_Sync_msg", info.decode, SYNC_BYTES),
                 ("XER_to_PER_Sync_msg", info.encode, SYNC_TEXT)]
        for function, convert, data in cases:
            with self.subTest(function):
                engine.force_status(function, -2)
                with self.assertRaises(MemoryError):
                    convert(data)
                engine.force_status(function, -4)
                with self.assertRaisesRegex(ValueError, "^illegal value$"):
                    convert(data)
                engine.force_status(function, 0)  # passing, but nothing came back
                with self.assertRaisesRegex(RuntimeError, f"^{function} returned no result$"):
                    convert(data)

    def test_blob_decode_chooses_the_codec_by_mime_type(self):
        self.assertEqual(_tavo.Blob(SYNC_BYTES, "application/Tavo.sync").decode(), SYNC_TEXT)
        self.assertEqual(_tavo.Blob(DISTRIBUTION_BYTES, "application/Tavo.keyreset").decode(),
                         DISTRIBUTION_TEXT)
        blob = _tavo.Blob(SYNC_BYTES, "text/plain")
        self.assertEqual(blob.decode("tavo.sync"), SYNC_TEXT)
        # The codec's view of the blob is gone: its data can still move.
        _tavo.Message().attachments = [blob]
        self.assertEqual(len(blob), 0)


if __name__ == "__main__":
    unittest.main()

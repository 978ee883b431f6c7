#pragma once
// The functions of the speech-recognition library (Vosk) that the wake-word
// detector looks up by name, as C function pointer types. The library is
// loaded at run time, so nothing here links against it.

#include <cstdint>

namespace velka::voice::vosk {

struct Model;
struct Recognizer;

// The model folder as a NUL-terminated path: a model, or null on failure.
using ModelNew = Model* (*)(const char* path);
using ModelFree = void (*)(Model* model);
// A recognizer limited to the grammar (a JSON array of phrases), or null.
using RecognizerNewGrm = Recognizer* (*)(Model* model, float sample_rate, const char* grammar);
// A recognizer without limits, or null.
using RecognizerNew = Recognizer* (*)(Model* model, float sample_rate);
// Results carry up to that many "alternatives".
using RecognizerSetMaxAlternatives = void (*)(Recognizer* recognizer, int max_alternatives);
// Results carry the word list "result".
using RecognizerSetWords = void (*)(Recognizer* recognizer, int words);
// Negative: error; 0: the utterance goes on; positive: an utterance ended and
// its result is ready.
using RecognizerAcceptWaveformS = int (*)(Recognizer* recognizer, const int16_t* data,
                                          int32_t length);
// JSON text owned by the library, valid until the next call into it.
using RecognizerResult = const char* (*)(Recognizer* recognizer);
// JSON text of all audio given since the last reset, owned like the result.
using RecognizerFinalResult = const char* (*)(Recognizer* recognizer);
// Drops all audio given so far.
using RecognizerReset = void (*)(Recognizer* recognizer);
using RecognizerFree = void (*)(Recognizer* recognizer);

}  // namespace velka::voice::vosk

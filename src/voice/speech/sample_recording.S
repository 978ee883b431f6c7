// The speech server test's recording (sample.wav beside this file, made by
// tools/make_sample_recording.mjs), embedded read-only.
  .section .rodata
  .global velka_speech_test_sample
  .global velka_speech_test_sample_end
velka_speech_test_sample:
  .incbin VELKA_SPEECH_TEST_SAMPLE
velka_speech_test_sample_end:
  .section .note.GNU-stack,"",@progbits

/* The one translation unit that compiles miniaudio: the playback device and the
   WAV, FLAC and MP3 decoders. Everything else includes the header only. */
#define MINIAUDIO_IMPLEMENTATION
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#include <miniaudio.h>

/* The one translation unit that compiles miniaudio: the playback device and the
   WAV, FLAC and MP3 decoders. Everything else includes the header only. */
#include "analysis/exact_float.h"

#define MINIAUDIO_IMPLEMENTATION
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#include <miniaudio.h>

#include "miniaudio_impl.h"

unsigned int wavChannelCount(const char* path)
{
    ma_dr_wav wav;
    unsigned int channels;
    if (!ma_dr_wav_init_file(&wav, path, NULL)) {
        return 0;
    }
    channels = wav.channels;
    ma_dr_wav_uninit(&wav);
    return channels;
}

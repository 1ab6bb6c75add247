/* What the one compiled copy of miniaudio offers beside miniaudio's own interface: calls
   that need its decoders' internals, which only miniaudio_impl.c sees. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The channel count that a WAV-family file (RIFF, RIFX, RF64, W64, AIFF) declares, read by the
   decoder's own WAV reader; 0 when the file is none of these. The decoder takes at most
   MA_MAX_CHANNELS and does not clean up safely after refusing more, so the loader asks first. */
unsigned int wavChannelCount(const char* path);

#ifdef __cplusplus
}
#endif

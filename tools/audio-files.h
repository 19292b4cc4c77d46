#pragma once

// Audio files of the command-line programs: whole-file reads, loading as
// 48 kHz planar stereo, saving as WAV or MP3 chosen by the file name.

#include "audio/audio.h"

#include <cstdint>

// True for a name ending in ".mp3" in any ASCII letter case.
bool audio_path_is_mp3(const char * path);

// The whole file in a new malloc'd buffer (empty file: size 0), or null.
// Files of 2 GiB or more are refused with a message.
uint8_t * audio_read_file(const char * path, uint64_t * size);

// A ".mp3" name as MP3, any other as WAV, then resampled to 48000 Hz.
// Returns planar stereo, or null with n = 0.
float * audio_load_file(const char * path, int * n);
// The same, refusing a recording of more than max_seconds before it is resampled.
float * audio_load_file_max(const char * path, int max_seconds, int * n);

// Normalises the samples in place by peak_clip (not for a 32-bit float WAV),
// then writes MP3 (kbps <= 0 means 128) or the WAV of the format.
bool audio_save_file(const char * path, float * planar, int n, int rate, int kbps, WavFormat format, int peak_clip);

// Writes bytes to a new file; "[Audio] Cannot open %s for writing" when it
// cannot be created, "[Audio] Write failed: %s" (and no file left) when the
// write falls short.
bool audio_write_bytes(const char * path, const uint8_t * bytes, size_t size);

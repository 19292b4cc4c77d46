#pragma once

// Decoding of a batch: the source put back outside the region in latents
// and in samples, and the tiled VAE decode of every item.

#include "synth/synth.h"

struct SynthJob;

// Repaint and lego with a region: output frames outside the region become
// the source latents again.
void synth_latent_splice(SynthJob * job);
// The same in samples for item i's planar track, from the interleaved source.
void synth_wave_splice(const SynthJob * job, int i, SynthAudio * audio);

// -1 when the decoder is missing, on cancellation, or when no track decoded.
int synth_vae_decode(SynthContext * ctx, int n, SynthAudio * audio, SynthJob * job, CancelFn cancel, void * user);

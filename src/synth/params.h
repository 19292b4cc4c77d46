#pragma once

// The first stages of a batch: diffusion settings with their defaults and
// limits, the latent length T, and the time-step schedule.

struct SynthContext;
struct SynthJob;
struct Request;

enum { SYNTH_MAX_STEPS = 100 };

// Cannot fail.
int  synth_resolve_params(const SynthContext * ctx, const Request * requests, int n, SynthJob * job);
// -1 with its line for no usable length (no source or codes where needed, T
// of 0, T beyond the silence latent).
int  synth_resolve_t(const SynthContext * ctx, SynthJob * job);
// -1 with an ERROR line when a custom time step is not a finite value in [0, 1].
int  synth_build_schedule(SynthJob * job);

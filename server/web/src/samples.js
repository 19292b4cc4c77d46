// The 400 sample prompts: 200 of the short kind, then 200 of the full kind.
import { SHORT_SAMPLES } from './samples-short.js';
import { FULL_SAMPLES } from './samples-full.js';

export const SAMPLE_PROMPTS = [...SHORT_SAMPLES, ...FULL_SAMPLES];

#pragma once

// Polled by long operations (from several threads at once by the MP3 encoder);
// answering true asks the operation to stop. A null function never cancels.
typedef bool (*CancelFn)(void * user);

// Compiled on its own so the header stays self-contained.
#include "capture/audio_chunk.hpp"

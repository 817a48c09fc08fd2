#include "local/local_state.hpp"

// Behaviour that must match the Go world of the engine and of the stored formats, in one include:
// texts (TrimSpace, Quote), numbers (Atoi), URLs, the byte-exact JSON encoder, durations and times.
#pragma once
#include "support/json_encoder.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/times.h"
#include "support/url.h"

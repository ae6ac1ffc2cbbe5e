#pragma once
// Every wire message and record, their encoding and their text forms.

#include "core/wire/messages/client_message.hpp"
#include "core/wire/messages/message.hpp"
#include "core/wire/messages/peer_message.hpp"
#include "core/wire/messages/query_response.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "core/wire/messages/text_form.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "core/wire/messages/worker_metrics.hpp"

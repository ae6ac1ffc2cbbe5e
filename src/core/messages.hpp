#pragma once
// Every wire message and record, their encoding and their text forms.

#include "core/messages/client_message.hpp"
#include "core/messages/message.hpp"
#include "core/messages/peer_message.hpp"
#include "core/messages/query_response.hpp"
#include "core/messages/records.hpp"
#include "core/messages/scheduler_message.hpp"
#include "core/messages/text_form.hpp"
#include "core/messages/worker_message.hpp"
#include "core/messages/worker_metrics.hpp"

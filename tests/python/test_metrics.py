import zelkor

SCHEDULER_KEYS = {
    "transition_total_count", "transition_total_ms", "transition_total_us",
    "transition_released_waiting_count", "transition_released_waiting_us",
    "transition_waiting_processing_count", "transition_waiting_processing_us",
    "transition_processing_memory_count", "transition_processing_memory_us",
    "handle_update_graph_count", "handle_update_graph_ms", "handle_update_graph_us",
    "handle_task_finished_count", "handle_task_finished_ms", "handle_task_finished_us",
    "tasks_submitted", "tasks_completed", "messages_sent_to_workers", "messages_sent_to_clients",
    "messages_received", "batches_received", "wire_sends_to_workers", "wire_sends_to_clients",
    "wire_recv_from_workers", "wire_recv_from_clients",
}
WORKER_KEYS = {
    "task_execute_count", "task_execute_ms", "task_execute_us",
    "exec_acquire_gil_count", "exec_acquire_gil_ms", "exec_acquire_gil_us",
    "exec_deserialize_count", "exec_deserialize_ms", "exec_deserialize_us",
    "exec_call_count", "exec_call_ms", "exec_call_us",
    "exec_serialize_result_count", "exec_serialize_result_ms", "exec_serialize_result_us",
    "tasks_executed", "tasks_failed", "messages_sent", "messages_received",
    "wire_sends_to_scheduler", "wire_recv_from_scheduler", "wire_batches_recv_from_scheduler",
}
PYTHON_KEYS = {
    "submit_total_count", "submit_total_ms", "submit_total_us",
    "cloudpickle_dumps_count", "cloudpickle_dumps_ms", "cloudpickle_dumps_us",
    "cloudpickle_loads_count", "cloudpickle_loads_ms", "cloudpickle_loads_us",
    "future_result_wait_count", "future_result_wait_ms", "future_result_wait_us",
    "submits", "wire_sends_to_scheduler", "wire_recv_from_scheduler",
}

ZERO_REPORT = """
=== Performance Metrics ===

Scheduler:
  tasks_submitted:              0
  tasks_completed:              0
  msgs_received:                0
  batches_received:             0
  msgs_to_workers:              0
  msgs_to_clients:              0

Worker:
  tasks_executed:               0
  tasks_failed:                 0
  msgs_sent:                    0
  msgs_received:                0

Python Bindings:
  submits:                      0
  func_cache_hits:              0
  func_cache_misses:            0

"""


def test_metrics_after_reset_are_zero_floats():
    zelkor.reset_metrics()
    metrics = zelkor.get_metrics()
    assert set(metrics) == {"scheduler", "worker", "python"}
    assert set(metrics["scheduler"]) == SCHEDULER_KEYS
    assert set(metrics["worker"]) == WORKER_KEYS
    assert set(metrics["python"]) == PYTHON_KEYS
    for section in metrics.values():
        for value in section.values():
            assert type(value) is float and value == 0.0
    assert zelkor.get_metrics() is not zelkor.get_metrics()


def test_print_metrics_of_zero_counters(capfd):
    zelkor.reset_metrics()
    capfd.readouterr()
    assert zelkor.print_metrics() is None
    out, err = capfd.readouterr()
    assert out == ZERO_REPORT
    assert err == ""

/*
 * Runs an MQTT client on libmosquitto's thread and hands what it receives to the test's thread.
 * The constructor connects, starts the loop and blocks until the subscription is confirmed; the
 * connect callback subscribes, and does so again after a reconnect. Messages are appended under
 * the mutex, and the condition variable wakes whoever waits for them.
 */
#include "tests/mqtt/subscriber.h"

#include <mosquitto.h>

#include <stdexcept>

namespace vz::vztest {

Subscriber::Subscriber(int port, const std::string& filter,
                       const std::string& clientId, bool persistent)
    : filter_(filter) {
  mosquitto_lib_init();
  // The library's flag means a clean session, hence the negation; `this` comes back to the
  // callbacks as `self`.
  mosq_ = mosquitto_new(clientId.c_str(), !persistent, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  // Zero lifts the limit on QoS 1 messages in flight.
  mosquitto_max_inflight_messages_set(mosq_, 0);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("the subscriber cannot connect");
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, kStepWait, [this] { return subscribed_; })) {
    // Stopping the loop joins its thread, which may be waiting for this mutex in a callback;
    // keeping the lock would deadlock.
    lock.unlock();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    throw std::runtime_error("the subscriber was not subscribed");
  }
}

Subscriber::~Subscriber() {
  // The loop thread ends by itself after the disconnect; cancelling it could
  // leave one of libmosquitto's locks held.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

void Subscriber::OnConnect(mosquitto* mosq, void* self, int rc) {
  if (rc != 0) return;
  mosquitto_subscribe(mosq, nullptr,
                      static_cast<Subscriber*>(self)->filter_.c_str(), 1);
}

void Subscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto& s = *static_cast<Subscriber*>(self);
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.subscribed_ = true;
  }
  s.changed_.notify_all();
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto& s = *static_cast<Subscriber*>(self);
  Message message{m->topic,
                  std::string(static_cast<const char*>(m->payload),
                              static_cast<std::size_t>(m->payloadlen))};
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.messages_.push_back(std::move(message));
  }
  s.changed_.notify_all();
}

std::vector<Message> Subscriber::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool Subscriber::WaitFor(
    const std::function<bool(const std::vector<Message>&)>& done,
    milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with the mutex held, so it must not call Messages() or WaitFor() on this
  // subscriber.
  return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

void Subscriber::Publish(const std::string& topic, const std::string& payload,
                         bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(),
                    static_cast<int>(payload.size()), payload.data(), 1,
                    retain);
}

}  // namespace vz::vztest

// A subscriber of the test's own, on libmosquitto's threaded loop: it keeps
// every message it gets, in order, and reconnects by itself.
#ifndef VZ_TESTS_MQTT_SUBSCRIBER_H_
#define VZ_TESTS_MQTT_SUBSCRIBER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/timeouts.h"

struct mosquitto;
struct mosquitto_message;

namespace vz::vztest {

struct Message {
  std::string topic;
  std::string payload;
};

class Subscriber {
 public:
  // Connects to 127.0.0.1:port as `clientId`, subscribes to `filter` at
  // QoS 1 and waits until the broker has confirmed it; with `persistent`
  // the broker keeps its session while it is away. Throws on failure.
  Subscriber(int port, const std::string& filter,
             const std::string& clientId = "vztest-sub",
             bool persistent = false);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::vector<Message> Messages();
  // Waits until `done` holds for the messages so far; true if it did.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
               milliseconds timeout);
  bool WaitForCount(std::size_t count, milliseconds timeout) {
    return WaitFor([count](const auto& m) { return m.size() >= count; },
                   timeout);
  }
  // Publishes `payload` on `topic` at QoS 1 (retained when asked).
  void Publish(const std::string& topic, const std::string& payload,
               bool retain = false);

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*);
  static void OnConnect(mosquitto*, void* self, int rc);

  std::string filter_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;  // guarded by mutex_
  bool subscribed_ = false;        // guarded by mutex_
};

}  // namespace vz::vztest

#endif  // VZ_TESTS_MQTT_SUBSCRIBER_H_

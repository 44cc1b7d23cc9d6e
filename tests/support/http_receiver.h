#pragma once
// A small HTTP/1.1 receiver on a free loopback port for tests of programs
// that post to a server (the sample submission). It answers every request
// with the status it is told (or not at all, to show a client's time-out),
// keeps each request whole (method, target, lower-case header names, body;
// Content-Length and chunked bodies, "Expect: 100-continue" answered) and
// splits a multipart/form-data body into its named parts.
//
// One thread accepts and serves connections one at a time; every getter and
// setter takes the receiver's lock. Requests and headers are bounded
// (kMaxRequestBytes); a request over the bound is answered 413 and dropped.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmoran::test {

class HttpReceiver {
 public:
  static constexpr size_t kMaxRequestBytes = 64u << 20;

  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  HttpReceiver();
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>/submit".
  std::string Url() const;
  // The status of the next answers; 0 keeps the connection open without an
  // answer until the receiver stops or the client gives up.
  void SetStatus(int status);
  std::vector<Request> Requests();

  // The parts of a multipart/form-data body by name (the later of two parts
  // of one name wins); empty for any other body.
  static std::map<std::string, std::string> FormParts(const Request& request);

 private:
  void Serve();
  void Handle(int fd);

  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::mutex m_lock;
  int m_status = 200;
  std::vector<Request> m_requests;
  std::thread m_thread;
};

}  // namespace velmoran::test

// A key source kept in a variable, standing in for the desktop keyring.
#pragma once

#include <memory>
#include <string>

#include "settings/secrets.h"

namespace cv {

struct MemoryKeySource : std::enable_shared_from_this<MemoryKeySource> {
  SecretKeySource::State state = SecretKeySource::State::Missing;
  std::string key;
  bool store_ok = true;
  int loads = 0;
  int stores = 0;

  // A source the protector can own while the test keeps watching this one.
  std::unique_ptr<SecretKeySource> handle() {
    struct Handle : SecretKeySource {
      std::shared_ptr<MemoryKeySource> m;
      Lookup load() override {
        ++m->loads;
        return {m->state, m->state == State::Found ? m->key : std::string()};
      }
      bool store(std::string_view k) override {
        ++m->stores;
        if (!m->store_ok) return false;
        m->key = std::string(k);
        m->state = State::Found;
        return true;
      }
    };
    auto h = std::make_unique<Handle>();
    h->m = shared_from_this();
    return h;
  }
};

}  // namespace cv

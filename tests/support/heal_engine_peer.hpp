// Reaches the heal engine's internal steps from tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/heal_engine.hpp"

namespace nimbrel {

// The heal engine's internal steps, for tests (the engine names this class its friend).
class HealEnginePeer {
  public:
    static std::optional<std::string> _select_best_action(HealEngine& engine,
                                                          std::string_view fault_type) {
        return engine._select_best_action(fault_type);
    }
    static std::pair<std::string, std::string> _simulate_execution(HealEngine& engine,
                                                                   std::string_view action,
                                                                   std::string_view fault_type) {
        return engine._simulate_execution(action, fault_type);
    }
    // On an engine of its own (seed 1).
    static void _check_and_update_device_status(std::int64_t device_id) {
        HealEngine(1)._check_and_update_device_status(device_id);
    }
};

}  // namespace nimbrel

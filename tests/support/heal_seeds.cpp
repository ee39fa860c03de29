/*
 * Finds a seed by trial: it counts up from 1 and simulates the heal until the outcome matches, so
 * it returns the smallest that fits.
 */
#include "support/heal_seeds.hpp"

#include <string>

#include "core/heal_engine.hpp"
#include "support/heal_engine_peer.hpp"

namespace nimbrel::testing {

std::uint32_t heal_seed(bool success, bool auto_select, std::string_view fault_type) {
    for (std::uint32_t seed = 1;; ++seed) {
        // A fresh engine each time, so nothing drawn earlier affects the trial.
        HealEngine engine(seed);
        std::string action = HealEngine::get_heal_actions(fault_type).at(0);
        if (auto_select) action = *HealEnginePeer::_select_best_action(engine, fault_type);
        bool healed =
            HealEnginePeer::_simulate_execution(engine, action, fault_type).first == "成功";
        if (healed == success) return seed;
    }
}

}  // namespace nimbrel::testing

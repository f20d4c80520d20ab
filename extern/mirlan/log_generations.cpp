// The service log's rotated generations: their names and the order of the shift.
#include "extern/mirlan/log_generations.h"

namespace mirlan::log {

std::string GenerationName(const std::string& log, int generation) {
    return log + "." + std::to_string(generation);
}

std::vector<std::pair<std::string, std::string>> RotationRenames(const std::string& log) {
    std::vector<std::pair<std::string, std::string>> renames;
    for (int g = kGenerations - 1; g >= 1; --g)
        renames.emplace_back(GenerationName(log, g), GenerationName(log, g + 1));
    renames.emplace_back(log, GenerationName(log, 1));
    return renames;
}

}  // namespace mirlan::log

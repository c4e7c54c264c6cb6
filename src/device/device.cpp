#include "device/device.hpp"

#include <stdlib.h>

#include <mutex>
#include <stdexcept>

#include "device/device_default.hpp"
#include "misc_log_ex.h"

namespace hw
{
  namespace
  {
    void clear_device_registry()
    {
      get_device_registry(true);
    }
  }

  device_registry::device_registry()
  {
    core::register_all(registry);
  }

  bool device_registry::register_device(const std::string &device_name, device *hw_device)
  {
    auto found = registry.find(device_name);
    if (found != registry.end())
      return false;
    registry.emplace(device_name, std::unique_ptr<device>(hw_device));
    return true;
  }

  device &device_registry::get_device(const std::string &device_descriptor)
  {
    // What follows the ':' selects a unit of a hardware kind; the registry
    // knows kinds only.
    const std::string device_name = device_descriptor.substr(0, device_descriptor.find(':'));
    auto found = registry.find(device_name);
    if (found != registry.end())
      return *found->second;

    MCERROR("default", "Device not found in registry: '" << device_descriptor << "'. Known devices: ");
    for (const auto &entry : registry)
      MCERROR("default", " - " << entry.first);
    throw std::runtime_error("device not found: " + device_descriptor);
  }

  device_registry *get_device_registry(bool clear)
  {
    // Lookups read the map without a lock: the system registers no device
    // after the registry's creation.
    static device_registry *instance = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
      instance = new device_registry();
      atexit(clear_device_registry);
    });
    if (clear)
    {
      delete instance;
      instance = nullptr;
    }
    return instance;
  }

  device &get_device(const std::string &device_descriptor)
  {
    device_registry *registry = get_device_registry();
    // Only during process exit, after the registry and its devices are gone.
    if (registry == nullptr)
      throw std::runtime_error("device not found: " + device_descriptor);
    return registry->get_device(device_descriptor);
  }

  bool register_device(const std::string &device_name, device *hw_device)
  {
    device_registry *registry = get_device_registry();
    return registry != nullptr && registry->register_device(device_name, hw_device);
  }

  void register_hardware_devices()
  {
  }
}

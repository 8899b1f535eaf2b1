// A USB device tree laid out as sysfs lays it out: device folders with their
// attribute files and interface folders inside them, entries of the bus
// folder as symbolic links to those, "driver" links for bound interfaces.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"

namespace zovazizor::fakes {

class FakeSysfsUsb {
 public:
  FakeSysfsUsb() {
    std::filesystem::create_directories(devices_);
    std::filesystem::create_directories(bus());
  }
  // The folder that stands for /sys/bus/usb/devices.
  std::filesystem::path bus() const { return dir_.path() / "bus"; }

  // A device entry ("1-1"); `listed` false leaves it out of the bus folder, as
  // when only its interfaces are present.
  void add_device(const std::string& name, const std::string& vendor, const std::string& product,
                  std::optional<std::string> serial = std::nullopt, bool listed = true) {
    const auto dir = devices_ / name;
    std::filesystem::create_directories(dir);
    put(dir / "idVendor", vendor);
    put(dir / "idProduct", product);
    if (serial) put(dir / "serial", *serial);
    if (listed) std::filesystem::create_directory_symlink(dir, bus() / name);
  }

  // An interface entry of a device ("1-1:1.2" for config "1.2").
  void add_interface(const std::string& device, const std::string& config,
                     const std::string& number, const std::string& cls, const std::string& sub,
                     const std::string& protocol,
                     std::optional<std::string> driver = std::nullopt) {
    const std::string name = device + ":" + config;
    const auto dir = devices_ / device / name;
    std::filesystem::create_directories(dir);
    put(dir / "bInterfaceNumber", number);
    put(dir / "bInterfaceClass", cls);
    put(dir / "bInterfaceSubClass", sub);
    put(dir / "bInterfaceProtocol", protocol);
    if (driver) {
      std::filesystem::create_directories(dir_.path() / "drivers" / *driver);
      std::filesystem::create_directory_symlink(dir_.path() / "drivers" / *driver, dir / "driver");
    }
    std::filesystem::create_directory_symlink(dir, bus() / name);
  }

 private:
  static void put(const std::filesystem::path& file, const std::string& value) {
    std::ofstream(file) << value << "\n";
  }
  testing::TempDir dir_;
  std::filesystem::path devices_ = dir_.path() / "devices";
};

}  // namespace zovazizor::fakes

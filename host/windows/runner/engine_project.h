#ifndef RUNNER_ENGINE_PROJECT_H_
#define RUNNER_ENGINE_PROJECT_H_

// What the engine is made from: the project folder with the assets, the ICU data and the
// application library, the entry point (empty: the library's default) and its arguments.

#include <string>
#include <vector>

namespace runner {

class EngineProject {
 public:
  explicit EngineProject(const std::wstring& folder);

  const std::wstring& assets_path() const { return assets_path_; }
  const std::wstring& icu_data_path() const { return icu_data_path_; }
  const std::wstring& application_library_path() const { return application_library_path_; }
  const std::string& entry_point() const { return entry_point_; }
  const std::vector<std::string>& entry_point_arguments() const { return entry_point_arguments_; }
  void set_entry_point_arguments(std::vector<std::string> arguments) { entry_point_arguments_ = std::move(arguments); }

 private:
  std::wstring assets_path_;
  std::wstring icu_data_path_;
  std::wstring application_library_path_;
  std::string entry_point_;
  std::vector<std::string> entry_point_arguments_;
};

// The folder `data` beside the running executable (an absolute path): the project is never
// looked up in the working directory, where anyone could have planted an application library.
// Empty when the executable's own path cannot be read.
std::wstring ProjectFolderBesideExecutable();

}  // namespace runner

#endif  // RUNNER_ENGINE_PROJECT_H_

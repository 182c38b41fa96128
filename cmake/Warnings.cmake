# Every target of the project builds with these warnings; third-party headers come in as system headers.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# Copies FROM to TO when FROM exists (and differs); run at every build, so that
# a file fetched by scripts/setup after the build was configured is staged too.
if(EXISTS "${FROM}")
  get_filename_component(folder "${TO}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${FROM}" "${TO}" ONLY_IF_DIFFERENT)
endif()

# Registers the tests of a GoogleTest program with ctest, each under one
# label: long (writes gigabytes, or runs for many seconds on its own), media
# (needs fixtures made by the ffmpeg command, or the FFmpeg render) or fast
# (the rest: `ctest -L fast` runs in seconds). MEDIA and LONG are gtest
# patterns (Suite.* or Suite.Name); a test that matches LONG is long, media
# or not. Media tests wait for the fixtures made once per build
# (tess_media_fixtures). Other arguments go to gtest_discover_tests.
function(tess_discover_labelled target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "MEDIA;LONG;PROPERTIES")
  list(JOIN arg_MEDIA ":" media)
  list(JOIN arg_LONG ":" long)
  set(slow "${media}")
  if(long)
    set(slow "${media}:${long}")
  endif()
  set(fast_filter "*")
  if(slow)
    set(fast_filter "*-${slow}")
  endif()
  set(groups "fast|${fast_filter}")
  if(media)
    list(APPEND groups "media|${media}-${long}")
  endif()
  if(long)
    list(APPEND groups "long|${long}")
  endif()
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" parts "${group}")
    list(GET parts 0 label)
    list(GET parts 1 filter)
    set(extra "")
    if(NOT label STREQUAL "fast")
      set(extra FIXTURES_REQUIRED media_fixtures)
    endif()
    gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "${filter}" TEST_LIST ${target}_${label}
                         PROPERTIES ${arg_PROPERTIES} LABELS ${label} ${extra})
  endforeach()
endfunction()

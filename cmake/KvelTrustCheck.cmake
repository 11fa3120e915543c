# kvel_check_trust_dir(<trust-dir> <development-trust-dir> <development-build>)
#
# The development trust set's private keys are in the repository, so a
# package signed with them would verify against it. Only a development build
# may embed it: configuring any other build with it fails. The set is
# recognised by content (its recovery key or its policy), wherever it lies.
#
# Script mode, for tests:
#   cmake -DTRUST_DIR=... -DDEV_TRUST_DIR=... -DDEVELOPMENT_BUILD=OFF -P KvelTrustCheck.cmake
function(kvel_check_trust_dir trust_dir dev_dir development_build)
  if(development_build)
    return()
  endif()
  foreach(name recovery-root-public.pem trust-policy.json)
    if(EXISTS "${trust_dir}/${name}" AND EXISTS "${dev_dir}/${name}")
      file(SHA256 "${trust_dir}/${name}" mine)
      file(SHA256 "${dev_dir}/${name}" dev)
      if(mine STREQUAL dev)
        message(FATAL_ERROR
          "KVEL_TRUST_DIR (${trust_dir}) holds the development trust set, whose private keys are "
          "public: a release build cannot embed it. Point KVEL_TRUST_DIR at the release trust "
          "directory, or configure a development build with -DKVEL_DEVELOPMENT_BUILD=ON.")
      endif()
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TRUST_DIR)
  kvel_check_trust_dir("${TRUST_DIR}" "${DEV_TRUST_DIR}" "${DEVELOPMENT_BUILD}")
  message(STATUS "trust directory accepted")
endif()

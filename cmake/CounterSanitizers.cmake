# SPDX-License-Identifier: MIT
# Sanitizers apply to the whole tree, so libraries and tests are instrumented alike.
if(COUNTER_SANITIZE)
  add_compile_options(-fsanitize=${COUNTER_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${COUNTER_SANITIZE})
endif()

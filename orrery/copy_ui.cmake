# cmake -DFROM=<ui folder> -DTO=<folder> -P copy_ui.cmake: copies the UI folder into TO/ui,
# leaving files that did not change (and their times) alone.
file(COPY ${FROM} DESTINATION ${TO})

# The OCF parameters of the agent, read from the type's registration file so
# that Pacemaker's view of the properties and the store's never disagree.
# Sets ORVEL_OCF_PARAMETERS (the meta-data's <parameter> elements),
# ORVEL_OCF_PROPS (the agent's "ocf_name:Property:-p|-x" words) and
# ORVEL_OCF_VERSION (the type's version, the agent's) and
# ORVEL_OCF_DEFAULT_<T> (the type's default of each method time-out T that
# the agent holds to Pacemaker's).
include(${PROJECT_SOURCE_DIR}/cmake/registration.cmake)

function(orvel_ocf_from_registration file)
  orch_registration_read(${file} reg)
  # The agent's meta-data must carry a version, where a type may go without.
  if(reg.RT_version STREQUAL "")
    message(FATAL_ERROR "${file}: no RT_version")
  endif()
  # Properties that Pacemaker itself decides on a node of its own.
  set(skip Network_resources_used Scalable Failover_mode UPDATE_TIMEOUT)
  set(xml "")
  set(props "")
  foreach(section system_properties extension_properties)
    if(section STREQUAL "system_properties")
      set(flag "-p")
    else()
      set(flag "-x")
    endif()
    foreach(name ${reg.${section}})
      if(name IN_LIST skip)
        continue()
      endif()
      set(p reg.${section}.${name})
      string(TOLOWER ${name} ocf)
      set(desc "${${p}.description}")
      set(default "${${p}.default}")
      if("${${p}.default_type}" STREQUAL "")
        set(required 1)
      else()
        set(required 0)
      endif()
      set(kind "${${p}.kind}")
      if(kind STREQUAL "int")
        set(ctype "integer")
      elseif(kind STREQUAL "boolean")
        set(ctype "boolean")
      else()
        set(ctype "string")
      endif()
      set(bounds "")
      foreach(b min max)
        if(NOT "${${p}.${b}}" STREQUAL "")
          string(APPEND bounds " ${b} ${${p}.${b}}")
        endif()
      endforeach()
      if(bounds)
        set(bounds " (${bounds} )")
        string(REPLACE "( " "(" bounds "${bounds}")
        string(REPLACE " )" ")" bounds "${bounds}")
      endif()
      if(kind STREQUAL "stringarray")
        string(APPEND desc "; a list is comma-separated")
      endif()
      string(APPEND xml
        "    <parameter name=\"${ocf}\" required=\"${required}\" unique=\"0\">\n"
        "      <longdesc lang=\"en\">${desc}${bounds}.</longdesc>\n"
        "      <shortdesc lang=\"en\">${name}</shortdesc>\n"
        "      <content type=\"${ctype}\" default=\"${default}\"/>\n"
        "    </parameter>\n")
      string(APPEND props " ${ocf}:${name}:${flag}")
    endforeach()
  endforeach()
  set(ORVEL_OCF_PARAMETERS "${xml}" PARENT_SCOPE)
  set(ORVEL_OCF_PROPS "${props}" PARENT_SCOPE)
  set(ORVEL_OCF_VERSION "${reg.RT_version}" PARENT_SCOPE)
  # The agent holds these to Pacemaker's operation time-outs.
  foreach(t START_TIMEOUT STOP_TIMEOUT MONITOR_START_TIMEOUT MONITOR_STOP_TIMEOUT)
    set(ORVEL_OCF_DEFAULT_${t} "${reg.system_properties.${t}.default}" PARENT_SCOPE)
  endforeach()
endfunction()

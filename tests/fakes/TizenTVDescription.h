/*
 * Builds a UPnP MediaRenderer device description whose name and UUID the caller chooses, while the
 * model, capability list and services stay fixed, so a fake renderer can serve it as its
 * description document.
 */
#pragma once

#include <fmt/format.h>

#include <string>

namespace orv::fakes {

// The description a Samsung Tizen TV's renderer serves: the capabilities that make it a
// receiver-app TV, and the usual three services.
inline std::string tizenTVDescription(const std::string& name, const std::string& uuid) {
    // name fills friendlyName and uuid follows "uuid:" in the UDN, so callers pass the UUID
    // without that prefix; neither value is XML-escaped. All three services share one SCPD path
    // but have their own control and event paths.
    return fmt::format(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:sec="http://www.sec.co.kr/dlna">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
  <friendlyName>{}</friendlyName>
  <manufacturer>Samsung Electronics</manufacturer>
  <modelName>UE55NU7400</modelName>
  <modelNumber>AllShare1.0</modelNumber>
  <UDN>uuid:{}</UDN>
  <sec:ProductCap>Y2019,WebURIPlayable,NavigateInPause,Tizen,UHD_SCREEN</sec:ProductCap>
  <serviceList>
   <service>
    <serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>
    <SCPDURL>/scpd.xml</SCPDURL>
    <controlURL>/avt/control</controlURL>
    <eventSubURL>/avt/event</eventSubURL>
   </service>
   <service>
    <serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>
    <SCPDURL>/scpd.xml</SCPDURL>
    <controlURL>/cm/control</controlURL>
    <eventSubURL>/cm/event</eventSubURL>
   </service>
   <service>
    <serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>
    <SCPDURL>/scpd.xml</SCPDURL>
    <controlURL>/rc/control</controlURL>
    <eventSubURL>/rc/event</eventSubURL>
   </service>
  </serviceList>
 </device>
</root>)",
                       name, uuid);
}

}  // namespace orv::fakes

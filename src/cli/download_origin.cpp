/*
 * Copies the offered model's two addresses and stamps the current UTC time.
 */
#include "download_origin.h"

ModelMeta downloadOrigin(const Model& offered) {
  ModelMeta origin;
  origin.modelUrl = offered.url;
  origin.repositoryUrl = offered.repositoryUrl;
  origin.installedOn = QDateTime::currentDateTimeUtc();
  return origin;
}

import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The BatchDownload screen (placeholder until the screen itself lands).
export default function BatchDownload() {
  return <PlaceholderScreen ns="batch_download" />;
}

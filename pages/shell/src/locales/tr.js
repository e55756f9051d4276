// General texts (tr); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "“{{label}}” hakkında"
  },
  "shell": {
    "language": "Dil"
  },
  "settings": {
    "section": {
      "about": "Quillmar hakkında"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};

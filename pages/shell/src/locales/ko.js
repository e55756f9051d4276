// General texts (ko); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "‘{{label}}’ 정보"
  },
  "shell": {
    "language": "언어"
  },
  "settings": {
    "section": {
      "about": "Quillmar 정보"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};

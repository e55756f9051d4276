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
  },
  "help": {
    "install-on-a-server": {
      "title": "서버에 Quillmar 설치",
      "summary": "이 버전의 Quillmar Desktop과 함께 제공되는 설치 프로그램과 연결 안내를 사용하세요. 이 버전에는 호스팅 클라우드 서비스나 한 번에 서버를 설치하는 명령이 없습니다."
    }
  }
};
